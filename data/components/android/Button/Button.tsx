import type { ButtonHTMLAttributes } from "react";
import { accent, corner } from "../theme";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  filled?: boolean;
}

export function Button({ filled = true, className = "", style, ...props }: ButtonProps) {
  return (
    <button
      className={`${corner} px-5 py-2 text-sm font-medium ${className}`}
      style={filled ? { background: accent, color: "white", ...style } : { color: accent, ...style }}
      {...props}
    />
  );
}
