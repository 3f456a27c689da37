// Fails the build when desktop/dist holds anything the desktop cannot embed as it is:
// a file set other than the seven page files, or CSS that Chromium 102 cannot parse.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import postcss from "postcss";

const UNSUPPORTED_FUNCTION = /(?<![\w-])(oklch|oklab|lab|lch|color-mix)\(/i;
const HAS_SELECTOR = /:has\(/i;

// A selector without escaped characters and quoted strings, so that class names such
// as `.\[\&_svg\]\:size-4` do not read as nesting.
const bareSelector = (selector) => selector.replace(/\\./g, "").replace(/"[^"]*"|'[^']*'/g, "");

/** Lists the constructs in a style sheet that Chromium 102 does not understand. */
export function cssProblems(css) {
  const problems = [];
  let root;
  try {
    root = postcss.parse(css);
  } catch (error) {
    return [`the style sheet does not parse: ${error.message}`];
  }
  const where = (node) => (node.source?.start ? ` (line ${node.source.start.line})` : "");
  root.walk((node) => {
    if (node.type === "decl") {
      const match = node.value.match(UNSUPPORTED_FUNCTION);
      if (match) problems.push(`${match[1]}() in "${node.prop}"${where(node)}`);
      return;
    }
    if (node.type === "atrule") {
      if (node.name.toLowerCase() === "container") problems.push(`@container${where(node)}`);
      const match = node.params.match(UNSUPPORTED_FUNCTION);
      if (match) problems.push(`${match[1]}() in @${node.name}${where(node)}`);
    }
    if (node.type === "rule" && HAS_SELECTOR.test(node.selector)) {
      problems.push(`:has() in "${node.selector}"${where(node)}`);
    }
    if ((node.type === "rule" || node.type === "atrule") && node.parent?.type === "rule") {
      const name = node.type === "rule" ? `"${node.selector}"` : `@${node.name}`;
      problems.push(`${name} nested in a style rule${where(node)}`);
    } else if (node.type === "rule" && bareSelector(node.selector).includes("&")) {
      problems.push(`nesting selector in "${node.selector}"${where(node)}`);
    }
  });
  return problems;
}

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [path];
  });
}

/** Lists everything wrong with a built dist folder; empty when it is fit to embed. */
export function distProblems(dist) {
  const problems = [];
  let files;
  try {
    files = listFiles(dist).map((path) => "/" + relative(dist, path).split(sep).join("/"));
  } catch (error) {
    return [`cannot read ${dist}: ${error.message}`];
  }

  const expected = {
    "the entry document": (f) => f === "/index.html",
    "the favicon": (f) => f === "/icon.svg",
    "the eye logo": (f) => f === "/quarvel-eye.svg",
    "the script": (f) => /^\/assets\/index-[\w-]+\.js$/.test(f),
    "the style sheet": (f) => /^\/assets\/index-[\w-]+\.css$/.test(f),
  };
  for (const [role, test] of Object.entries(expected)) {
    const count = files.filter(test).length;
    if (count !== 1) problems.push(`expected one file for ${role}, found ${count}`);
  }
  const fonts = files.filter((f) => /^\/assets\/[^/]+\.woff2$/.test(f));
  if (fonts.length !== 2) problems.push(`expected two WOFF2 fonts, found ${fonts.length}: ${fonts.join(", ")}`);
  const known = (f) => fonts.includes(f) || Object.values(expected).some((test) => test(f));
  for (const f of files.filter((f) => !known(f))) problems.push(`unexpected file ${f}`);
  if (problems.length) return problems;

  const read = (f) => readFileSync(join(dist, f));
  if (!read("/icon.svg").equals(read("/quarvel-eye.svg"))) {
    problems.push("/icon.svg and /quarvel-eye.svg differ");
  }

  const script = files.find(expected["the script"]);
  const sheet = files.find(expected["the style sheet"]);
  const html = read("/index.html").toString("utf8");
  if (!html.includes(`<script type="module" crossorigin src="${script}"></script>`)) {
    problems.push(`index.html does not load ${script} as a module script`);
  }
  if (!html.includes(`<link rel="stylesheet" crossorigin href="${sheet}">`)) {
    problems.push(`index.html does not load ${sheet}`);
  }

  const css = read(sheet).toString("utf8");
  for (const font of fonts) {
    if (!css.includes(font)) problems.push(`the style sheet does not use ${font}`);
  }
  problems.push(...cssProblems(css).map((p) => `${sheet}: ${p}`));
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dist = process.argv[2] ?? fileURLToPath(new URL("../../desktop/dist", import.meta.url));
  const problems = distProblems(dist);
  if (problems.length) {
    console.error(`check-dist: ${dist} is not fit to embed:`);
    for (const p of problems) console.error(`  - ${p}`);
    process.exit(1);
  }
  console.log(`check-dist: ${dist} holds the 7 page files, CSS fit for Chromium 102`);
}
