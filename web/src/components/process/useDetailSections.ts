// Which sections of the process details are open, remembered per user by the host.

import { useCallback, useEffect, useRef, useState } from "react";
import { detailSections, setDetailSection, type DetailSections } from "../../lib/host";

export type DetailSection = keyof DetailSections;

export const DEFAULT_DETAIL_SECTIONS: Readonly<DetailSections> = Object.freeze({
  whatToRun: true,
  whenToRun: true,
  howToRun: false,
});

const SECTION_KEYS: readonly DetailSection[] = ["whatToRun", "whenToRun", "howToRun"];

/** The host's answer; a key that does not hold a boolean keeps its default. */
function sectionsFrom(answer: unknown): DetailSections {
  const record = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  const sections = { ...DEFAULT_DETAIL_SECTIONS };
  for (const key of SECTION_KEYS) {
    if (typeof record[key] === "boolean") sections[key] = record[key] as boolean;
  }
  return sections;
}

export interface DetailSectionsView {
  sections: DetailSections;
  toggle: (section: DetailSection, open: boolean) => void;
}

export function useDetailSections(): DetailSectionsView {
  const [sections, setSections] = useState<DetailSections>(() => ({ ...DEFAULT_DETAIL_SECTIONS }));
  const toggled = useRef(false);

  useEffect(() => {
    let gone = false;
    detailSections().then(
      (answer) => {
        // A toggle made while the host was answering wins over the remembered state.
        if (!gone && !toggled.current) setSections(sectionsFrom(answer));
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, []);

  const toggle = useCallback((section: DetailSection, open: boolean) => {
    toggled.current = true;
    setSections((current) => ({ ...current, [section]: open }));
    setDetailSection(section, open).catch(() => undefined);
  }, []);

  return { sections, toggle };
}
