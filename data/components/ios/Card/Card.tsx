import type { HTMLAttributes } from "react";
import { corner } from "../theme";

export interface CardProps extends HTMLAttributes<HTMLDivElement> {
  heading?: string;
}

export function Card({ heading, className = "", children, ...props }: CardProps) {
  return (
    <div className={`${corner === "rounded-full" ? "rounded-2xl" : corner} bg-white p-4 shadow ${className}`} {...props}>
      {heading ? <div className="mb-1 font-semibold">{heading}</div> : null}
      <div className="text-sm opacity-80">{children}</div>
    </div>
  );
}
