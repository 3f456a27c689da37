import "@testing-library/jest-dom/vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ServiceStatus } from "../../lib/host";
import { TooltipProvider } from "../ui";
import { StatusFooter, type StatusFooterProps } from "./StatusFooter";

afterEach(cleanup);

const running: ServiceStatus = {
  installed: true,
  running: true,
  state: "running",
  startType: "auto_start",
  statusFile: { exists: true, ageSecs: 2, stale: false },
};
const stopped: ServiceStatus = { ...running, running: false, state: "stopped" };
const paired = { firebase: { enabled: true, site_id: "riverside" } };
const connectedFile = {
  firebase: { site_id: "riverside", site_name: "Riverside Showroom", connected: true },
  service: { version: "4.2.0" },
};

function show(props: Partial<StatusFooterProps>) {
  const all: StatusFooterProps = {
    status: running,
    statusFile: connectedFile,
    config: paired,
    hostname: "FRONT-DESK-01",
    starting: false,
    onStart: vi.fn(),
    onJoin: vi.fn(),
    ...props,
  };
  render(
    <TooltipProvider>
      <StatusFooter {...all} />
    </TooltipProvider>,
  );
  return all;
}

const buttons = () => screen.queryAllByRole("button").map((b) => b.textContent);

describe("StatusFooter", () => {
  it("reads the whole sentence, the version and no action for a connected machine", () => {
    show({});
    expect(screen.getByTestId("footer-status")).toHaveTextContent("FRONT-DESK-01 is connected to Riverside Showroom");
    expect(screen.getByText("connected")).toHaveClass("text-success");
    expect(screen.getByText("v4.2.0")).toBeInTheDocument();
    expect(screen.queryByTestId("footer-environment")).toBeNull();
    expect(buttons()).toEqual([]);
  });

  it.each([
    ["before the first answer", { status: null }, "checking", []],
    ["stopped, with a start action", { status: stopped }, "service not running on FRONT-DESK-01", ["start service"]],
    ["stopped while starting", { status: stopped, starting: true }, "service not running on FRONT-DESK-01", ["starting…"]],
    ["stopped, no start action", { status: stopped, onStart: undefined }, "service not running on FRONT-DESK-01", []],
    ["unpaired", { config: { firebase: { enabled: false } } }, "disabled", ["join site"]],
    ["no configuration loaded", { config: null }, "FRONT-DESK-01 is connected to Riverside Showroom", []],
  ])("%s", (_name, props, sentence, expected) => {
    show(props as Partial<StatusFooterProps>);
    expect(screen.getByTestId("footer-status")).toHaveTextContent(sentence);
    expect(buttons()).toEqual(expected);
  });

  it("starts and joins through its actions; a start under way cannot be pressed again", () => {
    const props = show({ status: stopped });
    fireEvent.click(screen.getByRole("button", { name: "start service" }));
    expect(props.onStart).toHaveBeenCalledTimes(1);
    cleanup();
    const joining = show({ config: { firebase: { enabled: true, site_id: "" } } });
    fireEvent.click(screen.getByRole("button", { name: "join site" }));
    expect(joining.onJoin).toHaveBeenCalledTimes(1);
    cleanup();
    show({ status: stopped, starting: true });
    expect(screen.getByRole("button", { name: "starting…" })).toBeDisabled();
  });

  it("shows a non-production server as a badge", () => {
    show({ config: { ...paired, firebase: { ...paired.firebase, api_base: "https://dev.quarvel.example/api" } } });
    expect(screen.getByTestId("footer-environment")).toHaveTextContent("dev");
  });
});
