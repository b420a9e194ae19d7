import type { Meta, StoryObj } from "@storybook/react-vite";
import { Button } from "./Button";

const meta = { title: "web/Button", component: Button, args: { children: "Button" } } satisfies Meta<typeof Button>;
export default meta;

export const Primary: StoryObj<typeof meta> = {};
export const Outline: StoryObj<typeof meta> = { args: { variant: "outline" } };
