// The iOS set's look, shared by its components.
export const accent = "var(--ios-accent)";
export const corner = "rounded-xl";
