import type { Meta, StoryObj } from "@storybook/react-vite";
import { Card } from "./Card";

const meta = { title: "android/Card", component: Card, args: { children: "A short text inside the card." } } satisfies Meta<typeof Card>;
export default meta;

export const Plain: StoryObj<typeof meta> = {};
export const WithHeading: StoryObj<typeof meta> = { args: { heading: "Card heading" } };
