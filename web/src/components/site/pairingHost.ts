// Host names of pairing addresses and the environment badge that names a non-production one.

import { SERVICE_HOSTS, type ServerChoice } from "../../lib/host";

/** The host of a URL, with its port when the URL names one; the empty text for anything else. */
export function urlHost(url: string): string {
  if (!url) return "";
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
}

/** None for the production host or an empty one, "dev" for the development host, else the host. */
export function badgeForHost(host: string): string | undefined {
  if (host === "" || host === SERVICE_HOSTS.production) return undefined;
  if (host === SERVICE_HOSTS.development) return "dev";
  return host;
}

export function serverHost(server: ServerChoice | string | undefined | null): string {
  if (server === "prod") return SERVICE_HOSTS.production;
  if (server === "dev") return SERVICE_HOSTS.development;
  return "";
}
