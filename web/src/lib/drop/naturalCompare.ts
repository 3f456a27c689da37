// Orders names the way people read version numbers: "9000" before "11290".

type Run = { digits: true; text: string } | { digits: false; text: string };

function runsOf(name: string): Run[] {
  const runs: Run[] = [];
  for (const match of name.matchAll(/\d+|\D+/g)) {
    const text = match[0];
    if (/^\d/.test(text)) runs.push({ digits: true, text: text.replace(/^0+(?=\d)/, "") });
    else runs.push({ digits: false, text: text.toLowerCase() });
  }
  return runs;
}

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Compares digit runs by value (as texts without leading zeros, so no size limit). */
function compareNumbers(a: string, b: string): number {
  return a.length !== b.length ? (a.length < b.length ? -1 : 1) : compareText(a, b);
}

/** Negative, zero or positive as `a` sorts before, with or after `b`. */
export function naturalCompare(a: string, b: string): number {
  const left = runsOf(a);
  const right = runsOf(b);
  const count = Math.min(left.length, right.length);
  for (let i = 0; i < count; i += 1) {
    const x = left[i];
    const y = right[i];
    const order = x.digits && y.digits ? compareNumbers(x.text, y.text) : compareText(x.text, y.text);
    if (order !== 0) return order;
  }
  return left.length - right.length;
}
