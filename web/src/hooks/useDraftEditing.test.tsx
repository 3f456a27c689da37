import "@testing-library/jest-dom/vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ProcessEntry } from "../models/processModel";
import { field, retype, STORED } from "../test/processFields";
import { useDraftEditing, type DraftField, type SaveDraft } from "./useDraftEditing";

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const FIELDS: DraftField[] = ["name", "exe_path", "file_path", "cwd", "time_delay", "time_to_init", "relaunch_attempts"];

interface FieldsProps {
  process: ProcessEntry;
  onSave: SaveDraft;
  onPickError: (error: unknown) => void;
  pick: (current: string) => Promise<string | null>;
}

/** The seven fields as plain inputs, each with a button that browses for it. */
function Fields({ process, onSave, onPickError, pick }: FieldsProps) {
  const { fieldProps, browse } = useDraftEditing(process, onSave, onPickError);
  return (
    <>
      {FIELDS.map((name) => (
        <div key={name}>
          <input {...fieldProps(name)} />
          <button onClick={() => void browse(name, pick)}>browse {name}</button>
        </div>
      ))}
    </>
  );
}

function setup(overrides: Partial<FieldsProps> = {}) {
  const props: FieldsProps = {
    process: STORED,
    onSave: vi.fn(),
    onPickError: vi.fn(),
    pick: vi.fn(),
    ...overrides,
  };
  const result = render(<Fields {...props} />);
  const user = userEvent.setup();
  return {
    props,
    user,
    ...result,
    /** The configuration store delivers a new copy of the record. */
    storeDelivers: (process: ProcessEntry) => result.rerender(<Fields {...props} process={process} />),
  };
}

describe("editing the text fields", () => {
  it("saves nothing while the name is empty, and keeps the empty text", async () => {
    const { user, props } = setup();
    await retype(user, "name", "   ");
    await user.tab();
    expect(props.onSave).not.toHaveBeenCalled();
    expect(field("name").value).toBe("   ");

    await retype(user, "time_delay", "9");
    await user.keyboard("{Enter}");
    await retype(user, "cwd", "D:\\elsewhere");
    await user.tab();
    expect(props.onSave).not.toHaveBeenCalled();
    expect(field("name").value).toBe("   ");

    await retype(user, "name", "cam");
    await user.tab();
    expect(props.onSave).toHaveBeenCalledTimes(1);
    expect(props.onSave).toHaveBeenCalledWith({ time_delay: "9", cwd: "D:\\elsewhere" });
  });


  it("saves once on Enter and leaves the field, although the blur commits again", async () => {
    const { user, props } = setup();
    await retype(user, "relaunch_attempts", " 8 ");
    await user.keyboard("{Enter}");
    expect(props.onSave).toHaveBeenCalledTimes(1);
    expect(props.onSave).toHaveBeenCalledWith({ relaunch_attempts: "8" });
    expect(document.activeElement).not.toBe(field("relaunch_attempts"));
    expect(field("relaunch_attempts").value).toBe("8");
  });


  it("keeps the typed text while the stored record changes, then saves only that field", async () => {
    const { user, props, storeDelivers } = setup();
    await retype(user, "name", "front cam");
    storeDelivers({ ...STORED, cwd: "D:\\moved", time_delay: "12" });
    expect(field("name").value).toBe("front cam");
    expect(field("cwd").value).toBe("C:\\apps");
    expect(document.activeElement).toBe(field("name"));

    await user.tab();
    expect(props.onSave).toHaveBeenCalledTimes(1);
    // What another program changed meanwhile is not written back with its old value.
    expect(props.onSave).toHaveBeenCalledWith({ name: "front cam" });
    expect(field("cwd").value).toBe("D:\\moved");
    expect(field("time_delay").value).toBe("12");
  });


  it("takes the new stored values on blur when nothing was typed", async () => {
    const { user, props, storeDelivers } = setup();
    await user.click(field("name"));
    storeDelivers({ ...STORED, cwd: "D:\\moved", time_delay: "12" });
    expect(field("cwd").value).toBe("C:\\apps");

    await user.tab();
    expect(props.onSave).not.toHaveBeenCalled();
    expect(field("cwd").value).toBe("D:\\moved");
    expect(field("time_delay").value).toBe("12");
  });


  it("shows a changed record at once when no field has focus", () => {
    const { storeDelivers } = setup();
    storeDelivers({ ...STORED, name: "renamed", time_to_init: 30 as unknown as string });
    expect(field("name").value).toBe("renamed");
    expect(field("time_to_init").value).toBe("30");
  });


  it("saves an undo that comes before the store has caught up with the last save", async () => {
    const { user, props } = setup();
    await retype(user, "name", "front cam");
    await user.tab();
    await retype(user, "name", "cam");
    await user.tab();
    expect(vi.mocked(props.onSave).mock.calls.map(([draft]) => draft.name)).toEqual(["front cam", "cam"]);
  });


  it.each([
    ["answers false", () => Promise.resolve(false)],
    ["fails", () => Promise.reject(new Error("locked"))],
  ])("writes again on Enter after a save that %s", async (_, failure) => {
    const onSave = vi.fn().mockImplementationOnce(failure).mockResolvedValue(true);
    const { user } = setup({ onSave });
    await retype(user, "cwd", "D:\\new");
    await user.keyboard("{Enter}");
    await act(async () => {});
    expect(field("cwd").value).toBe("D:\\new");

    await user.click(field("cwd"));
    await user.keyboard("{Enter}");
    expect(onSave.mock.calls).toEqual([[{ cwd: "D:\\new" }], [{ cwd: "D:\\new" }]]);

    // Saved now: the same text is not written a third time.
    await act(async () => {});
    await user.click(field("cwd"));
    await user.keyboard("{Enter}");
    expect(onSave).toHaveBeenCalledTimes(2);
  });


  it("writes an edit made back while the save was out once that save has landed", async () => {
    let land!: (saved: boolean) => void;
    const onSave = vi.fn().mockReturnValueOnce(new Promise<boolean>((resolve) => (land = resolve))).mockResolvedValue(true);
    const { user } = setup({ onSave });
    await retype(user, "name", "front cam");
    await user.tab();
    await retype(user, "name", "cam");
    await user.tab();
    expect(onSave).toHaveBeenCalledTimes(1);
    await act(async () => land(true));
    expect(onSave.mock.calls).toEqual([[{ name: "front cam" }], [{ name: "cam" }]]);
  });

  it("drops a pick that arrives after the fields are gone", async () => {
    let answer!: (path: string) => void;
    const pick = vi.fn(() => new Promise<string | null>((resolve) => (answer = resolve)));
    const { user, props, unmount } = setup({ pick });
    await user.click(screen.getByRole("button", { name: "browse file_path" }));
    unmount();
    await act(async () => answer("E:\\late.toe"));
    expect(props.onSave).not.toHaveBeenCalled();
  });

  it("hands a failing picker's error on and saves nothing", async () => {
    const { user, props } = setup({ pick: vi.fn().mockRejectedValue("no dialog service") });
    await user.click(screen.getByRole("button", { name: "browse cwd" }));
    expect(props.onPickError).toHaveBeenCalledWith("no dialog service");
    expect(props.onSave).not.toHaveBeenCalled();
    expect(field("cwd").value).toBe("C:\\apps");
  });
});
