import "@testing-library/jest-dom/vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { PlusIcon } from "lucide-react";
import { createRef } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { Button } from "./button";
import { cn } from "./cn";

afterEach(cleanup);

describe("Button", () => {
  it("marks a button that directly holds an icon, for its narrower padding", () => {
    const { rerender } = render(
      <Button>
        <PlusIcon /> add
      </Button>,
    );
    const button = screen.getByRole("button", { name: "add" });
    expect(button).toHaveAttribute("data-has-icon");
    rerender(<Button>add</Button>);
    expect(button).not.toHaveAttribute("data-has-icon");
    rerender(
      <Button>
        <span>
          <PlusIcon />
        </span>
        add
      </Button>,
    );
    expect(button).not.toHaveAttribute("data-has-icon");
  });

  it("dresses its single child when asked, passing the ref on", () => {
    const ref = createRef<HTMLButtonElement>();
    render(
      <Button asChild variant="outline" ref={ref}>
        <a href="#docs">docs</a>
      </Button>,
    );
    const link = screen.getByRole("link", { name: "docs" });
    expect(link).toHaveClass("btn-sweep", "border-border");
    expect(ref.current).toBe(link);
  });

  it("lets the caller's classes replace the defaults of the same kind", () => {
    render(
      <Button size="sm" className="px-1 bg-muted">
        x
      </Button>,
    );
    const button = screen.getByRole("button");
    expect(button).toHaveClass("px-1", "bg-muted", "h-8", "text-sm");
    expect(button).not.toHaveClass("px-3");
    expect(button).not.toHaveClass("bg-primary");
  });
});

describe("cn", () => {
  it.each([
    [["px-4", false, "", undefined, "px-2"], "px-2"],
    [["text-sm text-primary-foreground", "text-destructive"], "text-sm text-destructive"],
    [["bg-popover shadow-md", "bg-raised/85 shadow-lg"], "bg-raised/85 shadow-lg"],
    [["max-w-[calc(100%-2rem)] sm:max-w-lg", "max-w-sm sm:max-w-sm"], "max-w-sm sm:max-w-sm"],
    [["border border-transparent", "border-border"], "border border-border"],
    [["z-50", "z-60"], "z-60"],
  ])("joins %j into %s", (inputs, expected) => {
    expect(cn(...inputs)).toBe(expected);
  });
});
