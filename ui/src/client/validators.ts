// Server answers kept under their validator (ETag), so a repeated read can
// ask "If-None-Match" and take a 304 instead of the body again.
export const VALIDATOR_BUDGET = 12_000_000;
export const UNKNOWN_SIZE = 50_000;

interface Kept {
  validator: string;
  data: unknown;
  size: number;
  lastUse: number;
}

export class ValidatorCache {
  private readonly kept = new Map<string, Kept>();
  private total = 0;
  private uses = 0;

  constructor(private readonly budget = VALIDATOR_BUDGET) {}

  validator(path: string): string | undefined {
    return this.kept.get(path)?.validator;
  }

  has(path: string): boolean {
    return this.kept.has(path);
  }

  // The kept data, its last use renewed.
  take(path: string): { data: unknown } | undefined {
    const k = this.kept.get(path);
    if (!k) return undefined;
    k.lastUse = ++this.uses;
    return { data: k.data };
  }

  drop(path: string): void {
    const k = this.kept.get(path);
    if (!k) return;
    this.total -= k.size;
    this.kept.delete(path);
  }

  // Keeps an answer with a validator that fits in half the budget, then
  // drops the least recently used answers until the total fits.
  store(path: string, validator: string | null, data: unknown, contentLength: number | undefined): void {
    this.drop(path);
    const size = contentLength ? contentLength : UNKNOWN_SIZE;
    if (!validator || size > this.budget / 2) return;
    this.kept.set(path, { validator, data, size, lastUse: ++this.uses });
    this.total += size;
    while (this.total > this.budget) {
      let oldest: string | undefined;
      let oldestUse = Infinity;
      for (const [p, k] of this.kept) {
        if (k.lastUse < oldestUse) {
          oldestUse = k.lastUse;
          oldest = p;
        }
      }
      if (oldest === undefined) break;
      this.drop(oldest);
    }
  }

  get size(): number {
    return this.kept.size;
  }
  get bytes(): number {
    return this.total;
  }
}
