import "@testing-library/jest-dom/vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WeekdayPicker } from "./WeekdayPicker";

function stubPointer(fine: boolean) {
  vi.stubGlobal(
    "matchMedia",
    vi.fn((query: string) => ({
      matches: fine && query === "(pointer: fine)",
      media: query,
      onchange: null,
      addEventListener: vi.fn(),
      removeEventListener: vi.fn(),
      addListener: vi.fn(),
      removeListener: vi.fn(),
      dispatchEvent: vi.fn(),
    })),
  );
}

function Picker({ initial, onChange }: { initial: string[]; onChange?: (days: string[]) => void }) {
  const [days, setDays] = useState(initial);
  return (
    <>
      <WeekdayPicker
        value={days}
        activeClassName="bg-block-1 text-block-1-foreground"
        onChange={(next) => {
          onChange?.(next);
          setDays(next);
        }}
      />
      <output data-testid="days">{days.join(",")}</output>
    </>
  );
}

const day = (title: string) => screen.getByRole("button", { name: title });
const days = () => screen.getByTestId("days").textContent;

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("WeekdayPicker", () => {
  it("names each toggle after its day and exposes its state", () => {
    stubPointer(false);
    render(<Picker initial={["mon", "holiday"]} />);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["M", "T", "W", "T", "F", "S", "S"]);
    expect(day("monday")).toHaveAttribute("aria-pressed", "true");
    expect(day("monday")).toHaveClass("bg-block-1", "text-block-1-foreground");
    expect(day("monday")).toHaveAttribute("title", "monday");
    expect(day("sunday")).toHaveAttribute("aria-pressed", "false");
    expect(day("sunday")).toHaveClass("bg-card-sunken");
  });

  describe("with a fine pointer", () => {
    beforeEach(() => stubPointer(true));

    it("toggles a day from the keyboard", async () => {
      const user = userEvent.setup();
      render(<Picker initial={["mon", "tue"]} />);
      day("wednesday").focus();
      await user.keyboard("{Enter}");
      expect(days()).toBe("mon,tue,wed");
      expect(day("wednesday")).toHaveAttribute("aria-pressed", "true");
      day("monday").focus();
      await user.keyboard(" ");
      expect(days()).toBe("tue,wed");
      fireEvent.click(day("friday"), { detail: 0 });
      expect(days()).toBe("tue,wed,fri");
    });

    it("toggles once per mouse click: the press decides, the click adds nothing", async () => {
      const user = userEvent.setup();
      const onChange = vi.fn();
      render(<Picker initial={["mon"]} onChange={onChange} />);
      await user.click(day("saturday"));
      expect(days()).toBe("mon,sat");
      await user.click(day("monday"));
      expect(days()).toBe("sat");
      expect(onChange).toHaveBeenCalledTimes(2);
    });

    it("applies the press's mode to the days a drag enters until the button is released", () => {
      render(<Picker initial={["mon", "wed"]} />);
      fireEvent.mouseDown(day("tuesday"));
      fireEvent.mouseEnter(day("wednesday"));
      fireEvent.mouseEnter(day("thursday"));
      expect(days()).toBe("mon,wed,tue,thu");
      fireEvent.mouseUp(window);
      fireEvent.mouseEnter(day("friday"));
      expect(days()).toBe("mon,wed,tue,thu");

      fireEvent.mouseDown(day("monday"), { button: 2 });
      fireEvent.mouseEnter(day("friday"));
      fireEvent.mouseEnter(day("wednesday"));
      fireEvent.mouseUp(document.body);
      expect(days()).toBe("tue,thu");
    });
  });

  it("toggles on click without a fine pointer", async () => {
    stubPointer(false);
    const user = userEvent.setup();
    render(<Picker initial={["mon", "tue", "wed", "thu", "fri"]} />);
    await user.click(day("monday"));
    await user.click(day("monday"));
    expect(days()).toBe("tue,wed,thu,fri,mon");
    await user.click(day("saturday"));
    expect(days()).toBe("tue,wed,thu,fri,mon,sat");
    fireEvent.mouseDown(day("sunday"));
    expect(days()).toBe("tue,wed,thu,fri,mon,sat");
  });
});
