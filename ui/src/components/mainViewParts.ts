// The main view and the overlays: a chunk of the page's script of its own (see useMainViewParts).
export { MainHero } from "./MainHero";
export { OverlayHost } from "./Overlays";
export { PlayBar } from "./PlayBar";
export { ServerSidebar } from "./ServerSidebar";
