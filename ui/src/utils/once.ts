/** Runs `fn` on the first call only; later calls do nothing and return nothing. */
export function once<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R | undefined {
  let called = false
  return (...args: A) => {
    if (called) return undefined
    called = true
    return fn(...args)
  }
}
