import { toast } from "sonner";
import { DOCS_URL, errorText, openExternalUrl, openKelpoViewer, openQuarvelPath } from "../lib/host";

/** Runs a host action and reports its failure as an error toast. */
function attempt(action: () => Promise<unknown>, failure: string) {
  action().catch((error) => toast.error(failure, { description: errorText(error) }));
}

/** What the app menu's open items do on the host. */
export const menuOpeners = {
  onOpenViewer: () => attempt(openKelpoViewer, "could not open the quarvel kelpo desktop app"),
  onOpenDocs: () => attempt(() => openExternalUrl(DOCS_URL), "could not open the documentation"),
  onOpenConfig: () => attempt(() => openQuarvelPath("config/config.json"), "could not open config.json"),
  onOpenLogs: () => attempt(() => openQuarvelPath("logs"), "could not open the logs folder"),
};
