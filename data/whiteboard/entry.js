// What the render page needs of the whiteboard library: the board drawn as
// an SVG. The bundle of this file is one classic script that sets
// globalThis.ExcalidrawLib.
export { exportToSvg } from "@excalidraw/excalidraw";
