import { describe, expect, it } from "vitest";
import cases from "./webLink.cases.json";
import { phrasePieces, webLink } from "./webLink";

// The same table holds the host to this rule (tests/contract_test.cpp).
describe("webLink", () => {
  it.each(cases.map(({ text, link }) => [text, link]))("%j gives %j", (text, link) => {
    expect(webLink(text)).toBe(link);
  });
});

describe("phrasePieces", () => {
  it("cuts only after hyphens", () => {
    expect(phrasePieces("juniper-indigo-zephyr-16")).toEqual(["juniper-", "indigo-", "zephyr-", "16"]);
    expect(phrasePieces("single")).toEqual(["single"]);
  });
});
