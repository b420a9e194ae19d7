// The Android set's look, shared by its components.
export const accent = "var(--android-accent)";
export const corner = "rounded-full";
