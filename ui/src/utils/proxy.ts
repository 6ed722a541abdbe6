/** A proxy-node name parsed into its flag region and display name. */
export interface ProxyResult {
  icon: string
  name: string
  raw: string
  error: boolean
}

// Regional indicator symbol A (U+1F1E6) minus the letter "A".
const REGIONAL_INDICATOR_OFFSET = 127397

/** Turns a flag emoji (two regional-indicator symbols) into its lower-case region code. */
export function getIconName(flag: string): string {
  return Array.from(flag)
    .map((symbol) => {
      const letter = symbol.codePointAt(0)! - REGIONAL_INDICATOR_OFFSET
      if (letter < 0x41 || letter > 0x5a) throw new Error(`not a regional indicator: ${symbol}`)
      return String.fromCodePoint(letter)
    })
    .join('')
    .toLowerCase()
}

/** Splits a node name such as "🇯🇵 Tokyo 01" into "jp" and "Tokyo 01". */
export function splitProxy(raw: string): ProxyResult {
  const symbols = Array.from(raw)
  try {
    if (symbols.length < 2) throw new Error('name too short')
    const icon = getIconName(symbols.slice(0, 2).join(''))
    return { icon, name: symbols.slice(2).join('').trim(), raw, error: false }
  } catch {
    return { icon: 'hk', name: raw, raw, error: true }
  }
}
