import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cssProblems, distProblems } from "./check-dist.mjs";

describe("cssProblems", () => {
  it("accepts what Chromium 102 parses", () => {
    const css = `@font-face{font-family:A;src:url(/assets/a.woff2) format("woff2")}
      .a{color:rgb(2 11 22 / .5);background:#fff}
      @media (min-width:640px){.b:hover{color:rgb(var(--x) / 1)}}
      .c:is(.d){--background-lab: 1}
      .\\[\\&_svg\\]\\:size-4 svg{width:1rem}
      [data-x="a&b"]{color:red}`;
    expect(cssProblems(css)).toEqual([]);
  });

  it.each([
    [".a{color:oklch(50% .1 250)}", /oklch/],
    [".a{color:OKLAB(50% .1 .1)}", /oklab/i],
    [".a{color:lab(50% 10 10)}", /lab/],
    [".a{background:color-mix(in srgb, red 50%, blue)}", /color-mix/],
    ["@supports (color:oklch(0% 0 0)){.a{color:red}}", /oklch\(\) in @supports/],
    [".a:has(.b){color:red}", /:has\(\)/],
    ["@container (min-width:400px){.a{color:red}}", /@container/],
    [".a{color:red;.b{color:blue}}", /nested/],
    [".a{color:red;&:hover{color:blue}}", /nested/],
    [".a{@media (min-width:1px){color:blue}}", /@media nested/],
    ["@media print{&.a{color:blue}}", /nesting selector/],
    [".a{color:red", /does not parse/],
  ])("flags %s", (css, problem) => {
    const problems = cssProblems(css);
    expect(problems).toHaveLength(1);
    expect(problems[0]).toMatch(problem);
  });
});

describe("distProblems", () => {
  let dist;
  const put = (path, text) => writeFileSync(join(dist, path), text);

  beforeEach(() => {
    dist = mkdtempSync(join(tmpdir(), "quarvel-dist-"));
    mkdirSync(join(dist, "assets"));
    put("index.html",
      '<script type="module" crossorigin src="/assets/index-abc.js"></script>\n' +
      '<link rel="stylesheet" crossorigin href="/assets/index-def.css">');
    put("assets/index-abc.js", "");
    put("assets/index-def.css", "@font-face{src:url(/assets/sans-1.woff2)}@font-face{src:url(/assets/mono-2.woff2)}");
    put("assets/sans-1.woff2", "x");
    put("assets/mono-2.woff2", "y");
    put("icon.svg", "<svg/>");
    put("quarvel-eye.svg", "<svg/>");
  });

  afterEach(() => rmSync(dist, { recursive: true, force: true }));

  it("accepts the seven page files", () => {
    expect(distProblems(dist)).toEqual([]);
  });

  it("flags an extra font subset", () => {
    put("assets/sans-cyrillic-3.woff2", "z");
    expect(distProblems(dist)).toEqual([expect.stringMatching(/expected two WOFF2 fonts, found 3/)]);
  });

  it("flags a stray file and a second script", () => {
    put("vite.svg", "");
    put("assets/index-xyz.js", "");
    expect(distProblems(dist)).toEqual(
      expect.arrayContaining([
        expect.stringMatching(/one file for the script, found 2/),
        expect.stringMatching(/unexpected file \/vite.svg/),
      ]),
    );
  });

  it("flags logos that differ and CSS that Chromium 102 cannot parse", () => {
    put("quarvel-eye.svg", "<svg></svg>");
    put("assets/index-def.css",
      "@font-face{src:url(/assets/sans-1.woff2)}@font-face{src:url(/assets/mono-2.woff2)}.a{color:oklch(1 0 0)}");
    expect(distProblems(dist)).toEqual([
      "/icon.svg and /quarvel-eye.svg differ",
      expect.stringMatching(/index-def\.css: oklch\(\)/),
    ]);
  });
});
