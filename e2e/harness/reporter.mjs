// The runner's TAP output less the tests that a --test-name-pattern left out: a run of one
// test by name prints that test, not a line for every other one. Other skips stay.
import { tap } from "node:test/reporters";

const NOT_MATCHED = "test name does not match pattern";

async function* withoutUnmatched(source) {
  let pending = null; // a test:start held back until the event after it shows whether it ran
  for await (const event of source) {
    if (pending) {
      const same = event.data?.name === pending.data.name && event.data?.nesting === pending.data.nesting;
      const held = pending;
      pending = null;
      if (same && event.type === "test:pass" && event.data.skip === NOT_MATCHED) continue;
      yield held;
    }
    if (event.type === "test:start") pending = event;
    else yield event;
  }
  if (pending) yield pending;
}

export default async function* report(source) {
  yield* tap(withoutUnmatched(source));
}
