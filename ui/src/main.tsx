import { createRoot } from "react-dom/client";
import { startBoot } from "./boot";
import { AppRoot } from "./components/AppRoot";
import "./styles.css";

startBoot();
createRoot(document.getElementById("root")!).render(<AppRoot />);
