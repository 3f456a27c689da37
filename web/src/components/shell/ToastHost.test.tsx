import "@testing-library/jest-dom/vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, describe, expect, it } from "vitest";
import { ThemeRoot } from "../../app/ThemeRoot";
import { ToastHost } from "./ToastHost";

afterEach(() => {
  toast.dismiss();
  cleanup();
});

const toaster = () => document.querySelector("[data-sonner-toaster]") as HTMLElement;

describe("ToastHost", () => {
  it("shows toasts at the bottom right in the forced light look", async () => {
    render(
      <ThemeRoot initial="light">
        <ToastHost />
      </ThemeRoot>,
    );
    act(() => {
      toast.error("could not save the process", { description: "disk full" });
    });
    expect(await screen.findByText("could not save the process")).toBeInTheDocument();
    expect(screen.getByText("disk full")).toHaveClass("!text-muted-foreground");
    expect(toaster()).toHaveAttribute("data-sonner-theme", "light");
    expect(toaster()).toHaveAttribute("data-y-position", "bottom");
    expect(toaster()).toHaveAttribute("data-x-position", "right");
    expect(toaster().style.getPropertyValue("--normal-bg")).toBe("rgb(var(--popover))");
  });

  it("uses the component's own dark look, also outside a theme root", async () => {
    render(<ToastHost />);
    act(() => {
      toast.success("restarting the quarvel service");
    });
    expect(await screen.findByText("restarting the quarvel service")).toBeInTheDocument();
    expect(toaster()).toHaveAttribute("data-sonner-theme", "dark");
    expect(toaster().style.getPropertyValue("--normal-bg")).not.toBe("rgb(var(--popover))");
  });
});
