// The minimal console page: says where it runs. The web interface's own
// build replaces this folder.
const root = document.getElementById("root");
const where = window.webkit && window.webkit.messageHandlers ? "desktop" : "browser";
console.log("[console] start " + where);
if (root) root.textContent = "Rez Zevireru (" + where + ")";
