// "./boot" comes first: its module sends the first command before the others are evaluated.
import "./boot";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./components/AppRoot";
import "./styles.css";

createRoot(document.getElementById("root")!).render(<AppRoot />);
