import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TimeInput } from "./TimeInput";

afterEach(cleanup);

function Field({ initial, twentyFourHour, onChange }: { initial: string; twentyFourHour: boolean; onChange?: (v: string) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <TimeInput
        aria-label="start time"
        value={value}
        twentyFourHour={twentyFourHour}
        onChange={(next) => {
          onChange?.(next);
          setValue(next);
        }}
      />
      <output data-testid="value">{value}</output>
      <button type="button">elsewhere</button>
    </>
  );
}

const field = () => screen.getByRole("textbox", { name: "start time" });
const stored = () => screen.getByTestId("value").textContent;

describe("TimeInput", () => {
  it("shows the time on the page's clock and names its hint", () => {
    render(<Field initial="17:05" twentyFourHour={false} />);
    expect(field()).toHaveValue("5:05 pm");
    expect(field()).toHaveAttribute("title", "type a time (e.g. 9:00, 5pm, 17:00) or use ↑↓ arrows");
  });

  it.each<[string, string, boolean, string]>([
    ["5pm", "09:00", true, "17:00"],
    ["930", "12:00", true, "09:30"],
    ["5:00", "18:00", false, "17:00"],
    ["5:00", "06:00", false, "05:00"],
    ["7", "09:00", true, "09:00"],
    ["14:30 pm", "09:00", true, "09:00"],
    ["noon", "18:00", false, "18:00"],
  ])("commits %j on blur over %s (24-hour %s) as %s", async (typed, initial, h24, result) => {
    const user = userEvent.setup();
    render(<Field initial={initial} twentyFourHour={h24} />);
    await user.click(field());
    await user.clear(field());
    await user.type(field(), typed);
    await user.click(screen.getByRole("button", { name: "elsewhere" }));
    expect(stored()).toBe(result);
    expect(field()).not.toHaveFocus();
  });

  it("brings back the old time after an invalid entry without reporting a change", async () => {
    const user = userEvent.setup();
    const onChange = vi.fn();
    render(<Field initial="09:00" twentyFourHour onChange={onChange} />);
    await user.click(field());
    await user.clear(field());
    await user.type(field(), "7{Enter}");
    expect(onChange).not.toHaveBeenCalled();
    expect(field()).toHaveValue("09:00");
  });

  it("commits on Enter and leaves the field", async () => {
    const user = userEvent.setup();
    render(<Field initial="09:00" twentyFourHour />);
    await user.click(field());
    await user.clear(field());
    await user.type(field(), "1730{Enter}");
    expect(stored()).toBe("17:30");
    expect(field()).not.toHaveFocus();
    expect(field()).toHaveValue("17:30");
  });

  it("steps an hour with the arrow keys, from the time held, wrapping round midnight", async () => {
    const user = userEvent.setup();
    render(<Field initial="23:30" twentyFourHour />);
    await user.click(field());
    await user.type(field(), "garbage");
    await user.keyboard("{ArrowUp}");
    expect(stored()).toBe("00:30");
    expect(field()).toHaveValue("00:30");
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(stored()).toBe("22:30");
    await user.keyboard("{Enter}");
    expect(stored()).toBe("22:30");
  });

  it("steps a quarter hour with the chevrons and keeps the focus in the field", async () => {
    const user = userEvent.setup();
    render(<Field initial="23:50" twentyFourHour={false} />);
    await user.click(field());
    fireEvent.mouseDown(screen.getByRole("button", { name: "+15 min" }));
    expect(stored()).toBe("00:05");
    expect(field()).toHaveFocus();
    expect(field()).toHaveValue("12:05 am");
    fireEvent.mouseDown(screen.getByRole("button", { name: "-15 min" }));
    fireEvent.mouseDown(screen.getByRole("button", { name: "-15 min" }));
    expect(stored()).toBe("23:35");
    await user.click(screen.getByRole("button", { name: "elsewhere" }));
    expect(stored()).toBe("23:35");
    expect(field()).toHaveValue("11:35 pm");
  });

  it("selects the whole text once focused", async () => {
    render(<Field initial="08:15" twentyFourHour />);
    act(() => field().focus());
    await act(() => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined))));
    const input = field() as HTMLInputElement;
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 5]);
  });
});
