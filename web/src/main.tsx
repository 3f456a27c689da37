import App from "./App";
import { startConsole } from "./app/startConsole";
import "./index.css";

void startConsole(document.getElementById("root")!, <App />);
