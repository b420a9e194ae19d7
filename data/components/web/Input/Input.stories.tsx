import type { Meta, StoryObj } from "@storybook/react-vite";
import { Input } from "./Input";

const meta = { title: "web/Input", component: Input, args: { placeholder: "Type here" } } satisfies Meta<typeof Input>;
export default meta;

export const Empty: StoryObj<typeof meta> = {};
export const Disabled: StoryObj<typeof meta> = { args: { disabled: true, value: "Read only" } };
