import type { Preview } from "@storybook/react-vite";

// Every set's style sheet, loaded up front (the web set's is the Tailwind entry).
import.meta.glob("../sets/*/set.css", { eager: true });

const preview: Preview = {
  initialGlobals: { theme: "light", device: "desktop" },
  globalTypes: {
    theme: {
      description: "Colour theme",
      toolbar: { icon: "mirror", items: ["light", "dark"], dynamicTitle: true },
    },
    device: {
      description: "Device frame",
      toolbar: { icon: "mobile", items: ["desktop", "iphone-15", "pixel-8", "tablet"], dynamicTitle: true },
    },
  },
  decorators: [
    (Story, context) => {
      const root = document.documentElement;
      root.classList.toggle("dark", context.globals.theme === "dark");
      root.dataset.device = String(context.globals.device ?? "desktop");
      return Story();
    },
  ],
  parameters: { layout: "padded" },
};

export default preview;
