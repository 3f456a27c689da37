export { startDesktop, startForTest, startSession, secondStart, makeFolders, programIn, HostError, PAGE_URL, IDENTIFIER } from "./desktop.mjs";
export { ensureDisplay, startDisplay, startTrayHost } from "./display.mjs";
export { waitFor, waitForFile, waitForNoFile, readText, exists, sleep, GiveUp } from "./wait.mjs";
export { isRunning, waitForExit, terminate, killAll, countOpens, whileStopped } from "./processes.mjs";
export { windowsOf, mainWindow, sendWmDelete, captureScreen } from "./x11.mjs";
export { desktopBin, repoRoot, shotsDir } from "./paths.mjs";
export { initAgentRoot, startAgent } from "./agent.mjs";
export { xdotool, journal, last, trayWindow, openMenu, clickItem, firstLine, startNotificationServer } from "./tray.mjs";
export { loggedPids, alive } from "./helper-runs.mjs";
