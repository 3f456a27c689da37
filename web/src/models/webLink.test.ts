import { describe, expect, it } from "vitest";
import { phrasePieces, webLink } from "./webLink";

describe("webLink", () => {
  it.each([
    ["https://app.quarvel.example/add?c=1", "https://app.quarvel.example/add?c=1"],
    ["  HTTP://dev.quarvel.example/add \n", "HTTP://dev.quarvel.example/add"],
    ["javascript:alert(1)", ""],
    ["file:///etc/passwd", ""],
    ["https://a.example/\u0007bell", ""],
    ["https://a.example/\u0085next", ""],
    ["", ""],
  ])("%j gives %j", (text, link) => {
    expect(webLink(text)).toBe(link);
  });
});

describe("phrasePieces", () => {
  it("cuts only after hyphens", () => {
    expect(phrasePieces("juniper-indigo-zephyr-16")).toEqual(["juniper-", "indigo-", "zephyr-", "16"]);
    expect(phrasePieces("single")).toEqual(["single"]);
  });
});
