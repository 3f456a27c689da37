import { toast } from "sonner";
import { parseServerFlag, type ArgvFlag } from "../lib/host";
import { isLinux, isMac } from "../lib/platform";
import { JoinSite } from "./JoinSite";
import { LeaveSite } from "./LeaveSite";

export interface SiteDialogsProps {
  /** The open dialog: "join", "leave" or another one (none of these two shown). */
  open: string | null;
  /** The launch's request to pair; its `--server` picks the pairing server. */
  pair: ArgvFlag;
  /** The site's name; empty when unknown. */
  site: string;
  serviceConnected: boolean;
  /** The service status store's hold. */
  onHold: () => () => void;
  onJoin: () => void;
  onClose: () => void;
  /** Closes the join dialog and forgets the request to pair. */
  onCloseJoin: () => void;
}

/** The site-join and leave-site dialogs with the shell's success notices. */
export function SiteDialogs({ open, pair, site, serviceConnected, onHold, onJoin, onClose, onCloseJoin }: SiteDialogsProps) {
  return (
    <>
      <JoinSite
        open={open === "join"}
        server={pair.armed ? parseServerFlag(pair.argv) : undefined}
        serviceConnected={serviceConnected}
        onClose={onCloseJoin}
        onJoined={() => toast.success("this machine joined a site")}
      />
      <LeaveSite
        open={open === "leave"}
        site={site}
        onClose={onClose}
        onLeft={() => toast.success("this machine left its site")}
        onHold={onHold}
        serviceLeaves={isMac || isLinux}
        onJoin={onJoin}
      />
    </>
  );
}
