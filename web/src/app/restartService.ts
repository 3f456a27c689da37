// The menu's "restart service": on Windows the agent's supervisor relaunches the agent when
// it finds tmp/restart.flag; other hosts restart their service themselves.

import { toast } from "sonner";
import { errorText, serviceRestart, writeQuarvelJson } from "../lib/host";
import { currentPlatform, type Platform } from "../lib/platform";

export const RESTART_FLAG_PATH = "tmp/restart.flag";

export async function restartService(platform: Platform = currentPlatform()): Promise<void> {
  try {
    if (platform === "windows") await writeQuarvelJson(RESTART_FLAG_PATH, {});
    else await serviceRestart();
    toast.success("restarting the quarvel service");
  } catch (error) {
    toast.error("could not restart the service", { description: errorText(error) });
  }
}
