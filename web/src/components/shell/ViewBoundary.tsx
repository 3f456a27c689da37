// Keeps a view that throws from taking the whole page with it: the title bar and its menu
// stay, and the view's place shows a short error text instead.

import { Component, type ErrorInfo, type ReactNode } from "react";
import { cn } from "../ui/cn";

export interface ViewBoundaryProps {
  children: ReactNode;
  /** When any of these changes (new data has been read), the view is tried again. */
  resetKeys?: readonly unknown[];
  className?: string;
}

interface ViewBoundaryState {
  error: Error | null;
}

function changed(a: readonly unknown[] = [], b: readonly unknown[] = []): boolean {
  return a.length !== b.length || a.some((value, index) => !Object.is(value, b[index]));
}

export class ViewBoundary extends Component<ViewBoundaryProps, ViewBoundaryState> {
  state: ViewBoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): ViewBoundaryState {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("a view failed", error, info.componentStack);
  }

  componentDidUpdate(previous: ViewBoundaryProps): void {
    if (this.state.error && changed(previous.resetKeys, this.props.resetKeys)) this.setState({ error: null });
  }

  render(): ReactNode {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div role="alert" data-testid="view-error" className={cn("m-auto max-w-md px-6 py-4 text-center", this.props.className)}>
        <p className="text-sm">this part of the console could not be shown. use reload window in the menu to try again.</p>
        <p className="mt-1 break-all font-mono text-xs text-muted-foreground">{error.message}</p>
      </div>
    );
  }
}
