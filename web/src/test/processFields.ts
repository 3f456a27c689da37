// The detail panel's text fields in tests: one stored process, and typing into its fields.

import type userEvent from "@testing-library/user-event";
import { draftOf, type ProcessEntry } from "../models/processModel";

export const STORED: ProcessEntry = {
  id: "6f1c2a4e-1b2c-4d3e-8f90-a1b2c3d4e5f6",
  name: "cam",
  exe_path: "C:\\apps\\cam.exe",
  file_path: "",
  cwd: "C:\\apps",
  priority: "Normal",
  visibility: "Normal",
  time_delay: "3",
  time_to_init: "20",
  relaunch_attempts: "3",
  launch_mode: "always",
  autolaunch: true,
  schedules: null,
};

/** The stored process's seven text fields. */
export const STORED_DRAFT = draftOf(STORED);

/** The text field with the key `id`. */
export const field = (id: string) => document.getElementById(id) as HTMLInputElement;

/** Replaces the field's text as a user would. */
export async function retype(user: ReturnType<typeof userEvent.setup>, id: string, text: string) {
  await user.clear(field(id));
  if (text) await user.type(field(id), text);
}
