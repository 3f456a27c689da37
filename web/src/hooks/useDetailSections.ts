// Which sections of the process details are open, remembered per user by the host.

import { useCallback } from "react";
import {
  DEFAULT_DETAIL_SECTIONS,
  decodeDetailSections,
  detailSections,
  setDetailSection,
  type DetailSection,
  type DetailSections,
} from "../lib/host";
import { useHostValue } from "./useHostValue";

export { DEFAULT_DETAIL_SECTIONS, type DetailSection };

export interface DetailSectionsView {
  sections: DetailSections;
  toggle: (section: DetailSection, open: boolean) => void;
}

export function useDetailSections(): DetailSectionsView {
  // A toggle made while the host was answering wins over the remembered state.
  const [sections, setSections] = useHostValue(detailSections, decodeDetailSections, DEFAULT_DETAIL_SECTIONS);

  const toggle = useCallback(
    (section: DetailSection, open: boolean) => {
      setSections((current) => ({ ...current, [section]: open }));
      setDetailSection(section, open).catch(() => undefined);
    },
    [setSections],
  );

  return { sections, toggle };
}
