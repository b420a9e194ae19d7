import type { HTMLAttributes } from "react";
import { cn } from "../cn";

export interface CardProps extends HTMLAttributes<HTMLDivElement> {
  heading?: string;
}

export function Card({ heading, className, children, ...props }: CardProps) {
  return (
    <div className={cn("rounded-lg border border-border p-4 shadow-sm", className)} {...props}>
      {heading ? <h3 className="mb-2 text-base font-semibold">{heading}</h3> : null}
      <div className="text-sm text-muted-foreground">{children}</div>
    </div>
  );
}
