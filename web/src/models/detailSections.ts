// The process panel's collapsible sections and which are open.

export interface DetailSections {
  whatToRun: boolean;
  whenToRun: boolean;
  howToRun: boolean;
}

export type DetailSection = keyof DetailSections;

export const DEFAULT_DETAIL_SECTIONS: Readonly<DetailSections> = Object.freeze({
  whatToRun: true,
  whenToRun: true,
  howToRun: false,
});
