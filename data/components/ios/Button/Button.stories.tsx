import type { Meta, StoryObj } from "@storybook/react-vite";
import { Button } from "./Button";

const meta = { title: "ios/Button", component: Button, args: { children: "Button" } } satisfies Meta<typeof Button>;
export default meta;

export const Filled: StoryObj<typeof meta> = {};
export const Plain: StoryObj<typeof meta> = { args: { filled: false } };
