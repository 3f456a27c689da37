import { useEffect, useState } from "react";
import { invoke, listen } from "./lib/shell";

interface SecondInstance {
  argv: string[];
  cwd: string;
}

const errorText = (error: unknown) => (typeof error === "string" ? error : String(error));

export default function App() {
  const [dataRoot, setDataRoot] = useState<string | null>(null);
  const [hostError, setHostError] = useState<string | null>(null);
  const [argv, setArgv] = useState<string[] | null>(null);

  useEffect(() => {
    let mounted = true;
    invoke<string>("quarvel_data_root").then(
      (root) => mounted && setDataRoot(root),
      (error) => mounted && setHostError(errorText(error)),
    );

    let unlisten: (() => void) | undefined;
    listen<SecondInstance>("quarvel://second-instance", (payload) => setArgv(payload.argv)).then(
      (stop) => (mounted ? (unlisten = stop) : stop()),
      () => undefined,
    );

    return () => {
      mounted = false;
      unlisten?.();
    };
  }, []);

  return (
    <main className="flex min-h-screen items-center justify-center bg-background p-6">
      <section className="w-full max-w-md rounded-lg border border-border bg-card p-5 shadow-lg">
        <h1 className="text-lg font-semibold tracking-tight">quarvel</h1>
        <dl className="mt-4 space-y-3 text-sm">
          <div>
            <dt className="text-muted-foreground">data root</dt>
            {hostError !== null ? (
              <dd data-testid="host-error" className="text-destructive">
                {hostError}
              </dd>
            ) : (
              <dd data-testid="data-root" className="break-all font-mono">
                {dataRoot ?? "…"}
              </dd>
            )}
          </div>
          <div>
            <dt className="text-muted-foreground">last second start</dt>
            <dd data-testid="second-instance" className="break-all font-mono">
              {argv === null ? "none" : JSON.stringify(argv)}
            </dd>
          </div>
        </dl>
      </section>
    </main>
  );
}
