import { describe, expect, it } from "vitest";
import { middleEllipsis, pathRoot } from "./middleEllipsis";

/** A field that holds `room` characters. */
const fitsIn = (room: number) => (candidate: string) => candidate.length <= room;

describe("middleEllipsis", () => {
  it.each([
    // drive root kept, then the longest tail from a separator that fits
    ["C:\\Program Files\\Vendor\\App\\bin\\app.exe", 20, "C:\\…\\App\\bin\\app.exe"],
    ["c:/program files/vendor/app/bin/app.exe", 16, "c:/…/bin/app.exe"],
    ["C:\\Program Files\\Vendor\\App\\bin\\app.exe", 12, "C:\\…\\app.exe"],
    // UNC keeps server and share
    ["\\\\render-01\\share\\projects\\show\\final\\scene.toe", 30, "\\\\render-01\\share\\…\\scene.toe"],
    ["//nas/media/clips/2024/intro.mp4", 23, "//nas/media/…/intro.mp4"],
    // the root no longer fits: the tail alone
    ["C:\\Program Files\\Vendor\\App\\bin\\app.exe", 9, "…\\app.exe"],
    ["\\\\render-01\\share\\projects\\scene.toe", 12, "…\\scene.toe"],
    // relative path: no root, tail from a separator
    ["projects/show/final/scene.toe", 12, "…/scene.toe"],
    // one long name without separators: "…" and the longest fitting end
    ["averyveryverylongexecutablename.exe", 10, "…ename.exe"],
    ["C:\\averyveryverylongname.exe", 8, "…ame.exe"],
    // fits, or empty: unchanged
    ["C:\\apps\\run.exe", 15, "C:\\apps\\run.exe"],
    ["", 0, ""],
    // nothing fits
    ["C:\\apps\\run.exe", 0, "…"],
    ["C:\\apps\\run.exe", 1, "…"],
  ])("%s in %i characters gives %s", (text, room, expected) => {
    const result = middleEllipsis(text, fitsIn(room));
    expect(result).toBe(expected);
    if (result !== text) expect(result.length).toBeLessThanOrEqual(Math.max(room, 1));
  });

  it("never splits a character made of two code units", () => {
    expect(middleEllipsis("ab\u{1F600}cd", fitsIn(4))).toBe("…cd");
    expect(middleEllipsis("ab\u{1F600}cd", fitsIn(5))).toBe("…\u{1F600}cd");
  });
});

describe("pathRoot", () => {
  it.each([
    ["C:\\x", "C:\\"],
    ["d:/x", "d:/"],
    ["\\\\server\\share\\x", "\\\\server\\share\\"],
    ["\\\\server\\share", ""],
    ["C:x", ""],
    ["/usr/bin/x", ""],
  ])("%s has root %s", (text, root) => {
    expect(pathRoot(text)).toBe(root);
  });
});
