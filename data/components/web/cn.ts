import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class names, the later Tailwind utility winning over an earlier one.
export function cn(...inputs: ClassValue[]) {
  return twMerge(clsx(inputs));
}
