import { StatusFooter, type StatusFooterProps } from "../components/footer/StatusFooter";
import { useServiceStatus, type ServiceStatusStore } from "../stores/serviceStatusStore";

export type ServiceStatusFooterProps = Omit<StatusFooterProps, "status" | "statusFile" | "starting"> & {
  store: ServiceStatusStore;
};

/** The footer following the service status store by itself: a status rewrite re-renders only it. */
export function ServiceStatusFooter({ store, ...rest }: ServiceStatusFooterProps) {
  const { status, statusFile, starting } = useServiceStatus(store, (state) => state);
  return <StatusFooter status={status} statusFile={statusFile} starting={starting} {...rest} />;
}
