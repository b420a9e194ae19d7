import type { ButtonHTMLAttributes } from "react";
import { cn } from "../cn";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "primary" | "outline";
}

export function Button({ variant = "primary", className, ...props }: ButtonProps) {
  return (
    <button
      className={cn(
        "inline-flex h-9 items-center justify-center rounded-md px-4 text-sm font-medium transition-colors disabled:opacity-50",
        variant === "primary" ? "bg-primary text-primary-foreground hover:opacity-90" : "border border-border bg-transparent hover:bg-muted",
        className,
      )}
      {...props}
    />
  );
}
