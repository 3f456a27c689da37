import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AGENT_CLI_EVENT } from "../lib/agentHelper";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "../lib/host.testing";
import { JoinSite, type JoinSiteProps } from "./JoinSite";

let fake: FakeHost;
let runs: number;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeHost();
  runs = 0;
  fake.on("agent_cli_start", () => `join-${++runs}`).on("agent_cli_cancel", () => true);
});

afterEach(() => {
  cleanup();
  removeFakeHost();
  vi.useRealTimers();
});

const settle = () => act(() => flushPromises(10));

async function send(event: string, value?: unknown, run = `join-${runs}`) {
  await act(async () => {
    fake.emit(AGENT_CLI_EVENT, { run, stream: "stdout", line: JSON.stringify({ event, value }), code: null });
  });
}

async function exit(code: number | null = 0, run = `join-${runs}`) {
  await act(async () => {
    fake.emit(AGENT_CLI_EVENT, { run, stream: "exit", line: null, code });
    await flushPromises(10);
  });
}

async function renderDialog(props: Partial<JoinSiteProps> = {}) {
  const all: JoinSiteProps = {
    open: true,
    serviceConnected: false,
    onClose: vi.fn(),
    onJoined: vi.fn(),
    ...props,
  };
  const view = render(<JoinSite {...all} />);
  await settle();
  return { ...view, props: all, rerender: (next: Partial<JoinSiteProps>) => view.rerender(<JoinSite {...all} {...next} />) };
}

const phrase = (pairingUrl = "https://app.quarvel.example/add?c=1") => ({ pairPhrase: "amber-otter-42", pairingUrl });
const status = () => screen.getByTestId("join-status").textContent;
const title = () => screen.getByText("join a site");

describe("JoinSite", () => {
  it("asks for a phrase on opening, then shows it with the pairing host", async () => {
    await renderDialog();
    expect(fake.callsOf("agent_cli_start")[0].args).toEqual({ mode: "join", payload: null, server: null });
    expect(status()).toBe("requesting a pairing phrase");
    expect(screen.getByTestId("join-phrase")).toBeDisabled();
    expect(screen.getByTestId("join-phrase")).toHaveTextContent("…");
    expect(screen.getByText("asking quarvel…")).toBeInTheDocument();

    await send("phrase", phrase());
    expect(screen.getByTestId("join-phrase")).toHaveTextContent("amber-otter-42");
    expect(screen.getByText("click to copy")).toBeInTheDocument();
    expect(screen.getByTestId("join-open")).toHaveTextContent("open app.quarvel.example/add");
    expect(screen.queryByTestId("join-environment")).toBeNull();
  });

  it("counts a join only when its run ends after \"authorized\" with no later \"error\"", async () => {
    const { props } = await renderDialog();
    await send("phrase", phrase());
    await send("authorized", { siteId: "site-9", serviceRestarted: false });
    expect(status()).toBe("paired — this machine will appear on your dashboard shortly");
    expect(props.onJoined).not.toHaveBeenCalled();
    await send("error", "the site rejected this machine");
    await exit(0);
    expect(screen.getByTestId("join-error")).toHaveTextContent("pairing failed");
    expect(screen.getByTestId("join-error")).toHaveTextContent("the site rejected this machine");
    expect(props.onJoined).not.toHaveBeenCalled();
  });

  it("reports the site once the authorized run exits", async () => {
    const { props } = await renderDialog();
    await send("authorized", { siteId: "site-9", serviceRestarted: false });
    await send("done", {});
    await exit(0);
    expect(props.onJoined).toHaveBeenCalledTimes(1);
    expect(props.onJoined).toHaveBeenCalledWith("site-9");
    expect(screen.getByText("close")).toBeInTheDocument();
  });

  it.each([
    ["only \"done\" then exit 0", "", "the pairing helper stopped unexpectedly"],
    ["standard error then exit 1", "  no network  ", "no network"],
  ])("fails a run that ends without a verdict: %s", async (_name, stderr, shown) => {
    const { props } = await renderDialog();
    await send("done", {});
    if (stderr) fake.emit(AGENT_CLI_EVENT, { run: "join-1", stream: "stderr", line: stderr, code: null });
    await exit(stderr ? 1 : 0);
    expect(screen.getByTestId("join-error")).toHaveTextContent(shown);
    expect(props.onJoined).not.toHaveBeenCalled();
  });

  it("follows the restarted service until it connects or 45 seconds pass", async () => {
    const view = await renderDialog();
    await send("authorized", { siteId: "s", serviceRestarted: true });
    expect(status()).toBe("paired — the service is restarting");
    await act(() => vi.advanceTimersByTimeAsync(44_000));
    view.rerender({ serviceConnected: true });
    expect(status()).toBe("paired — the service is running");

    cleanup();
    await renderDialog();
    await send("authorized", { siteId: "s" });
    await act(() => vi.advanceTimersByTimeAsync(45_000));
    expect(status()).toBe("paired — the service has not come back yet. restart it from the tray menu.");
  });

  it("switches to the development server after five quick title clicks, and back by its badge", async () => {
    await renderDialog();
    fireEvent.click(title()); // ignored while starting
    await send("phrase", phrase());
    for (let i = 0; i < 4; i++) fireEvent.click(title());
    await act(() => vi.advanceTimersByTimeAsync(2_000)); // too long a pause: counting starts again
    for (let i = 0; i < 4; i++) fireEvent.click(title());
    expect(runs).toBe(1);
    fireEvent.click(title());
    await settle();
    expect(runs).toBe(2);
    expect(fake.callsOf("agent_cli_start")[1].args.server).toBe("dev");
    expect(fake.callsOf("agent_cli_cancel")[0].args).toEqual({ run: "join-1" });

    // Events of the cancelled run are ignored.
    await send("error", "late failure", "join-1");
    expect(screen.queryByTestId("join-error")).toBeNull();

    await send("phrase", phrase("https://dev.quarvel.example/add?c=2"));
    expect(screen.getByTestId("join-environment")).toHaveTextContent("dev");
    fireEvent.click(screen.getByTestId("join-environment"));
    await settle();
    expect(fake.callsOf("agent_cli_start")[2].args.server).toBe("prod");
  });

  it("cancels the run when closed while waiting", async () => {
    const view = await renderDialog();
    await send("phrase", phrase());
    view.rerender({ open: false });
    await settle();
    expect(fake.callsOf("agent_cli_cancel")).toHaveLength(1);
  });

  it("keeps waiting with a note when no browser can be opened", async () => {
    await renderDialog();
    await send("phrase", phrase());
    fireEvent.click(screen.getByTestId("join-open"));
    await settle();
    expect(fake.callsOf("open_external_url")[0].args).toEqual({ url: "https://app.quarvel.example/add?c=1" });
    expect(screen.getByTestId("join-open-failed")).toHaveTextContent(
      "could not open a browser on this machine — use the phrase from another device",
    );
    expect(screen.getByTestId("join-phrase")).toHaveTextContent("amber-otter-42");
  });

  it("disables the open button for a phrase without an address and names no host", async () => {
    await renderDialog();
    await send("phrase", { pairPhrase: "amber-otter-42" });
    expect(screen.getByTestId("join-open")).toBeDisabled();
    expect(screen.getByTestId("join-open")).toHaveTextContent("open pairing page");
    expect(screen.getByText("approve this machine from here or from any other device.")).toBeInTheDocument();
  });

  it("switches by its badge only while waiting or failed", async () => {
    await renderDialog();
    await send("phrase", phrase("https://dev.quarvel.example/add?c=2"));
    await send("authorized", { siteId: "site-9", serviceRestarted: false });
    fireEvent.click(screen.getByTestId("join-environment"));
    await settle();
    expect(runs).toBe(1);

    await send("error", "the site rejected this machine");
    fireEvent.click(screen.getByTestId("join-environment"));
    await settle();
    expect(runs).toBe(2);
  });

  it("offers only a pairing page the host would open", async () => {
    await renderDialog();
    await send("phrase", { pairPhrase: "amber-otter-42", pairingUrl: "javascript:alert(1)", verificationUri: "file:///x" });
    expect(screen.getByTestId("join-open")).toBeDisabled();
    await send("phrase", { pairPhrase: "amber-otter-42", pairingUrl: "javascript:alert(1)", verificationUri: " https://app.quarvel.example/v " });
    fireEvent.click(screen.getByTestId("join-open"));
    await settle();
    expect(fake.callsOf("open_external_url")[0].args).toEqual({ url: "https://app.quarvel.example/v" });
  });

  it("keeps a failure's line breaks", async () => {
    await renderDialog();
    await send("error", "Traceback (most recent call last):\n  File \"x\"\nRuntimeError: boom");
    expect(screen.getByTestId("join-error-text").textContent).toBe(
      'Traceback (most recent call last):\n  File "x"\nRuntimeError: boom',
    );
  });

  it("says the phrase was copied for 2 s after the last copy, then offers to copy again", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      await renderDialog();
      await send("phrase", phrase());
      const hint = () => screen.getByTestId("join-hint").textContent;
      const copy = async () => {
        fireEvent.click(screen.getByTestId("join-phrase"));
        await settle();
      };
      const later = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

      await copy();
      expect(writeText).toHaveBeenLastCalledWith("amber-otter-42");
      expect(hint()).toBe("copied to clipboard");
      await later(1_500);
      // A second copy starts the 2 s again.
      await copy();
      await later(1_999);
      expect(hint()).toBe("copied to clipboard");
      await later(1);
      expect(hint()).toBe("click to copy");
      expect(writeText).toHaveBeenCalledTimes(2);
    } finally {
      Reflect.deleteProperty(navigator, "clipboard");
    }
  });
});
