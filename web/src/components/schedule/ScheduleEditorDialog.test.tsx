import "@testing-library/jest-dom/vitest";
import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ScheduleBlock } from "../../models/processModel";
import { TooltipProvider } from "../ui/tooltip";
import { ScheduleEditorDialog } from "./ScheduleEditorDialog";

afterEach(cleanup);

const WORKWEEK = { days: ["mon", "tue", "wed", "thu", "fri"], ranges: [{ start: "09:00", stop: "17:00" }] };

function open(schedules: unknown, scheduleTimezone?: string) {
  const onClose = vi.fn();
  const onSave = vi.fn<(blocks: ScheduleBlock[]) => void>();
  const user = userEvent.setup();
  render(
    <ScheduleEditorDialog
      open
      schedules={schedules}
      scheduleTimezone={scheduleTimezone}
      onClose={onClose}
      onSave={onSave}
    />,
    { wrapper: TooltipProvider },
  );
  const saved = () => {
    expect(onSave).toHaveBeenCalledTimes(1);
    return onSave.mock.calls[0][0];
  };
  return { user, onClose, onSave, saved };
}

const save = () => screen.getByRole("button", { name: "save schedule" });
const card = (index: number) => document.querySelector(`[data-block="${index}"]`) as HTMLElement;

describe("ScheduleEditorDialog", () => {
  it("shows the title, the site's clock and the chart", () => {
    open(null, "America/New_York");
    const dialog = screen.getByTestId("schedule-editor");
    expect(within(dialog).getByRole("heading", { name: "configure schedule" })).toBeInTheDocument();
    expect(dialog).toHaveTextContent("times run on the site's clock (New York).");
    expect(within(dialog).getByText("week at a glance")).toBeInTheDocument();
    expect(screen.getByTestId("week-summary-mon")).toHaveAttribute("data-active", "true");
    expect(screen.getByTestId("week-summary-sat")).toHaveAttribute("data-active", "false");
  });

  it.each([
    ["null", null],
    ["an empty list", []],
    ["blocks without list days and ranges", [{ days: "mon", ranges: null }, { name: "x" }]],
    ["an object", { days: ["mon"] }],
  ])("offers the workweek block for %s and saves exactly it", async (_name, schedules) => {
    const { user, onClose, saved } = open(schedules);
    await user.click(save());
    expect(saved()).toEqual([WORKWEEK]);
    expect(Object.keys(saved()[0])).toEqual(["days", "ranges"]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("stores an empty list once every day of the only block is removed", async () => {
    const { user, saved } = open(null);
    for (const day of ["monday", "tuesday", "wednesday", "thursday", "friday"]) {
      await user.click(screen.getByRole("button", { name: day }));
    }
    expect(screen.getByTestId("week-summary-mon")).toHaveAttribute("data-active", "false");
    await user.click(save());
    expect(saved()).toEqual([]);
  });

  it("leaves blocks without days or ranges out of the saved list, in order", async () => {
    const kept = [
      { name: "a", days: ["sat"], ranges: [{ start: "10:00", stop: "12:00" }], custom: true },
      { days: ["sun"], ranges: [{ start: "22:00", stop: "02:00" }] },
    ];
    const { user, saved } = open([kept[0], { days: [], ranges: [{ start: "01:00", stop: "02:00" }] }, { days: ["mon"], ranges: [] }, kept[1]]);
    await user.click(save());
    expect(saved()).toEqual(kept);
  });

  it.each([
    ["cancel", async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole("button", { name: "cancel" }))],
    ["the close button", async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole("button", { name: "Close" }))],
    ["Escape", async (user: ReturnType<typeof userEvent.setup>) => user.keyboard("{Escape}")],
    [
      "Escape in a time field",
      async (user: ReturnType<typeof userEvent.setup>) => {
        await user.click(screen.getAllByRole("textbox", { name: "start time" })[0]);
        await user.keyboard("{Escape}");
      },
    ],
  ])("%s closes without saving", async (_name, close) => {
    const { user, onClose, onSave } = open([{ days: ["mon"], ranges: [{ start: "09:00", stop: "10:00" }] }]);
    await user.click(screen.getByRole("button", { name: "tuesday" }));
    await close(user);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onSave).not.toHaveBeenCalled();
  });

  it("adds blocks in the next free colour slot with keys colorIndex, days, ranges", async () => {
    const { user, saved } = open([
      { colorIndex: 0, days: ["mon"], ranges: [{ start: "09:00", stop: "10:00" }] },
      { colorIndex: 1, days: ["tue"], ranges: [{ start: "09:00", stop: "10:00" }] },
      { colorIndex: 3, days: ["wed"], ranges: [{ start: "09:00", stop: "10:00" }] },
    ]);
    await user.click(screen.getByRole("button", { name: "add schedule block" }));
    expect(within(card(3)).getByRole("button", { name: "monday" })).toHaveClass("bg-block-3", "text-block-3-foreground");
    await user.click(save());
    const added = saved()[3];
    expect(Object.keys(added)).toEqual(["colorIndex", "days", "ranges"]);
    expect(added).toEqual({ colorIndex: 2, ...WORKWEEK });
  });

  it("edits names, ranges and blocks and keeps every other key", async () => {
    const { user, saved } = open([
      { id: "b1", days: ["mon"], ranges: [{ start: "09:00", stop: "10:00", note: "x" }], colorIndex: 9 },
      { days: ["tue"], ranges: [{ start: "11:00", stop: "12:00" }], name: "drop me" },
    ]);
    expect(within(card(0)).getByRole("button", { name: "monday" })).toHaveClass("bg-block-2");
    await user.type(within(card(0)).getByPlaceholderText("block 1"), "early");
    await user.click(within(card(0)).getByRole("button", { name: "add time range" }));
    expect(within(card(0)).getAllByRole("button", { name: "remove time range" })).toHaveLength(2);
    await user.click(within(card(0)).getAllByRole("button", { name: "remove time range" })[1]);
    await user.click(screen.getByRole("button", { name: "remove block 2" }));
    expect(screen.queryByRole("button", { name: /remove block/ })).toBeNull();
    await user.click(save());
    expect(saved()).toEqual([
      { id: "b1", days: ["mon"], ranges: [{ start: "09:00", stop: "10:00", note: "x" }], colorIndex: 9, name: "early" },
    ]);
    expect(Object.keys(saved()[0])).toEqual(["id", "days", "ranges", "colorIndex", "name"]);
  });

  it("marks an overnight range and draws it in its own day's column", () => {
    open([
      { days: ["fri"], ranges: [{ start: "22:00", stop: "02:00" }] },
      { days: ["mon"], ranges: [{ start: "09:00", stop: "09:00" }] },
    ]);
    expect(within(card(0)).getByText("+1 day")).toBeInTheDocument();
    expect(card(0)).toHaveTextContent("ends the following day — schedule days control when it starts");
    expect(within(card(1)).queryByText("+1 day")).toBeNull();
    const friday = screen.getByTestId("week-summary-fri");
    expect(friday).toHaveAttribute("data-active", "true");
    expect(Array.from(friday.children).map((bar) => (bar as HTMLElement).style.top)).toEqual(["91.66666666666666%", "0%"]);
    expect(screen.getByTestId("week-summary-sat")).toHaveAttribute("data-active", "false");
    expect(screen.getByTestId("week-summary-mon")).toHaveAttribute("data-active", "false");
  });

  it("keeps a block whose ranges were unreadable editable", async () => {
    const { user, saved } = open([{ days: ["mon"], ranges: [{ start: "noon" }], colorIndex: -3 }]);
    await user.click(screen.getByRole("button", { name: "add time range" }));
    await user.click(save());
    expect(saved()).toEqual([{ days: ["mon"], ranges: [{ start: "09:00", stop: "17:00" }], colorIndex: -3 }]);
  });
});
