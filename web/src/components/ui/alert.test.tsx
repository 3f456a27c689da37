import "@testing-library/jest-dom/vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ErrorAlert, NoticeAlert } from "./alert";

afterEach(cleanup);

describe("ErrorAlert", () => {
  it.each([[""], [null], [undefined]])("renders nothing for the message %j", (message) => {
    const { container } = render(<ErrorAlert message={message} />);
    expect(container).toBeEmptyDOMElement();
  });

  it("shows the message as an alert with the given id and class", () => {
    render(<ErrorAlert message="could not read config.json" id="join-error" className="mt-2" />);
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent("could not read config.json");
    expect(alert).toHaveAttribute("id", "join-error");
    expect(alert).toHaveClass("mt-2");
  });
});

describe("NoticeAlert", () => {
  it("shows its children as an alert with the given test id", () => {
    render(
      <NoticeAlert testId="clipboard-banner">
        <p>clipboard sharing is off</p>
        <button type="button">open system settings</button>
      </NoticeAlert>,
    );
    const notice = screen.getByTestId("clipboard-banner");
    expect(notice).toHaveAttribute("role", "alert");
    expect(notice).toHaveTextContent("clipboard sharing is off");
    expect(screen.getByRole("button", { name: "open system settings" })).toBeInTheDocument();
  });
});
