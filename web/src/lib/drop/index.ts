export * from "./analysis";
export * from "./fsAdapter";
export * from "./naturalCompare";
export * from "./options";
export * from "./paths";
export * from "./queue";
