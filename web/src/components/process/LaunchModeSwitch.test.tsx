import "@testing-library/jest-dom/vitest";
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { LaunchMode } from "../../models/processModel";
import { LaunchModeSwitch } from "./LaunchModeSwitch";

afterEach(cleanup);

function setup(value: LaunchMode) {
  const onChange = vi.fn();
  render(<LaunchModeSwitch value={value} onChange={onChange} />);
  return { onChange, user: userEvent.setup(), option: (mode: LaunchMode) => screen.getByTestId(`launch-mode-${mode}`) };
}

describe("LaunchModeSwitch from the keyboard", () => {
  it("arrow keys move the focus without choosing; the group is one tab stop", async () => {
    const { onChange, user, option } = setup("off");
    await user.tab();
    expect(option("off")).toHaveFocus();
    // Passing "always on" on the way to "scheduled" must not write it.
    await user.keyboard("{ArrowRight}");
    expect(option("always")).toHaveFocus();
    await user.keyboard("{ArrowRight}");
    expect(option("scheduled")).toHaveFocus();
    await user.keyboard("{ArrowRight}");
    expect(option("off")).toHaveFocus();
    await user.keyboard("{ArrowLeft}{ArrowUp}{ArrowDown}");
    expect(option("scheduled")).toHaveFocus();
    expect(onChange).not.toHaveBeenCalled();
    expect(option("off")).toHaveAttribute("aria-checked", "true");
  });

  it.each(["{Enter}", " "])("%j chooses the focused option", async (key) => {
    const { onChange, user, option } = setup("off");
    await user.tab();
    await user.keyboard("{ArrowLeft}");
    expect(option("scheduled")).toHaveFocus();
    await user.keyboard(key);
    expect(onChange.mock.calls).toEqual([["scheduled"]]);
  });

  it("choosing the selected option again writes nothing", async () => {
    const { onChange, user } = setup("always");
    await user.tab();
    await user.keyboard("{Enter} ");
    expect(onChange).not.toHaveBeenCalled();
  });
});
