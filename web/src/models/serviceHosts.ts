// The service's web hosts: build settings only, the page reads nothing from the host here.

const env = import.meta.env as Record<string, string | undefined>;

/** Host names of the service's web origin (a build setting shared with the host and the viewer). */
export const SERVICE_HOSTS = {
  production: env.VITE_QUARVEL_PROD_HOST || "app.quarvel.example",
  development: env.VITE_QUARVEL_DEV_HOST || "dev.quarvel.example",
} as const;
