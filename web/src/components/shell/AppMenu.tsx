import {
  BookOpenIcon,
  BugIcon,
  FileCogIcon,
  LogInIcon,
  LogOutIcon,
  MenuIcon,
  MonitorIcon,
  MonitorPlayIcon,
  MoonIcon,
  RotateCcwIcon,
  RotateCwIcon,
  ScrollTextIcon,
  SunIcon,
  type LucideIcon,
} from "lucide-react";
import { isThemeChoice, type ThemeChoice } from "../../models/appearance";
import {
  DropdownMenu,
  DropdownMenuCheckboxItem,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
} from "../ui/dropdown-menu";
import { cn } from "../ui/cn";

export interface AppMenuProps {
  paired: boolean;
  onJoinSite: () => void;
  onLeaveSite: () => void;
  onReportIssue: () => void;
  onRestartService: () => void;
  /** Unknown (null) hides the start-on-login item. */
  startOnLogin: boolean | null;
  onStartOnLoginChange: (enabled: boolean) => void;
  /** Called as the menu opens, to read what it shows afresh. */
  onOpen?: () => void;
  theme: ThemeChoice;
  onThemeChange: (theme: ThemeChoice) => void;
  /** Shows the item that opens the viewer. */
  viewerInstalled: boolean;
  onOpenViewer: () => void;
  onOpenDocs: () => void;
  onOpenConfig: () => void;
  onOpenLogs: () => void;
}

const THEME_CHOICES: readonly { value: ThemeChoice; label: string; icon: LucideIcon }[] = [
  { value: "system", label: "system", icon: MonitorIcon },
  { value: "dark", label: "dark", icon: MoonIcon },
  { value: "light", label: "light", icon: SunIcon },
];

// The raised surface, see-through in dark with what lies behind blurred.
const surface = cn(
  "bg-raised backdrop-blur dark:bg-raised/85",
  "shadow-lg shadow-elevation-shadow ring-1 ring-elevation-ring",
);

export function AppMenu({
  paired,
  onJoinSite,
  onLeaveSite,
  onReportIssue,
  onRestartService,
  startOnLogin,
  onStartOnLoginChange,
  onOpen,
  theme,
  onThemeChange,
  viewerInstalled,
  onOpenViewer,
  onOpenDocs,
  onOpenConfig,
  onOpenLogs,
}: AppMenuProps) {
  const chooseTheme = (value: string) => {
    if (isThemeChoice(value)) onThemeChange(value);
  };

  const ThemeIcon = THEME_CHOICES.find((choice) => choice.value === theme)?.icon ?? MonitorIcon;

  return (
    <DropdownMenu onOpenChange={(open) => open && onOpen?.()}>
      <DropdownMenuTrigger asChild>
        <button
          type="button"
          aria-label="menu"
          data-testid="app-menu-trigger"
          className="flex h-full w-[46px] shrink-0 items-center justify-center text-muted-foreground outline-none transition-colors hover:bg-accent hover:text-foreground focus-visible:bg-accent focus-visible:text-foreground"
        >
          <MenuIcon className="size-4" />
        </button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" className={cn("w-52", surface)}>
        {viewerInstalled && (
          <>
            <DropdownMenuItem
              data-testid="menu-kelpo"
              onSelect={onOpenViewer}
            >
              <MonitorPlayIcon />
              kelpo
            </DropdownMenuItem>
            <DropdownMenuSeparator />
          </>
        )}
        <DropdownMenuItem
          data-testid="menu-docs"
          onSelect={onOpenDocs}
        >
          <BookOpenIcon />
          docs
        </DropdownMenuItem>
        <DropdownMenuItem data-testid="menu-report-issue" onSelect={onReportIssue}>
          <BugIcon />
          submit issue
        </DropdownMenuItem>
        <DropdownMenuItem
          data-testid="menu-config"
          onSelect={onOpenConfig}
        >
          <FileCogIcon />
          config
        </DropdownMenuItem>
        <DropdownMenuItem
          data-testid="menu-logs"
          onSelect={onOpenLogs}
        >
          <ScrollTextIcon />
          logs
        </DropdownMenuItem>
        <DropdownMenuSeparator />
        <DropdownMenuSub>
          <DropdownMenuSubTrigger data-testid="menu-appearance">
            <ThemeIcon />
            appearance
          </DropdownMenuSubTrigger>
          <DropdownMenuSubContent className={surface}>
            <DropdownMenuRadioGroup value={theme} onValueChange={chooseTheme}>
              {THEME_CHOICES.map(({ value, label, icon: Icon }) => (
                <DropdownMenuRadioItem
                  key={value}
                  value={value}
                  data-testid={`menu-appearance-${value}`}
                >
                  <Icon className="text-muted-foreground" />
                  {label}
                </DropdownMenuRadioItem>
              ))}
            </DropdownMenuRadioGroup>
          </DropdownMenuSubContent>
        </DropdownMenuSub>
        {startOnLogin !== null && (
          <DropdownMenuCheckboxItem
            data-testid="menu-start-on-login"
            checked={startOnLogin}
            onCheckedChange={(checked) => onStartOnLoginChange(checked === true)}
          >
            start on login
          </DropdownMenuCheckboxItem>
        )}
        <DropdownMenuItem data-testid="menu-restart-service" onSelect={onRestartService}>
          <RotateCcwIcon />
          restart service
        </DropdownMenuItem>
        <DropdownMenuItem data-testid="menu-reload" onSelect={() => window.location.reload()}>
          <RotateCwIcon />
          reload window
        </DropdownMenuItem>
        <DropdownMenuSeparator />
        {paired ? (
          <DropdownMenuItem data-testid="menu-leave-site" onSelect={onLeaveSite}>
            <LogOutIcon />
            leave site
          </DropdownMenuItem>
        ) : (
          <DropdownMenuItem data-testid="menu-join-site" onSelect={onJoinSite}>
            <LogInIcon />
            join site
          </DropdownMenuItem>
        )}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
