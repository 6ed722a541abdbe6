// Calls of the app's local API under /api. Answers use the envelope {"data": ...} (200),
// {"error": text} (400) or no body (204).

/** A failure whose text is meant for the user: a message key or a text shown as it is. */
export class TextError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'TextError'
  }
}

export class ApiError extends TextError {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message)
    this.name = 'ApiError'
  }
}

interface RequestOptions {
  method?: string
  /** Sent as JSON text. */
  body?: unknown
  /** Adds "Content-Type: application/json"; some routes are called without it on purpose. */
  json?: boolean
}

async function readJson(response: Response): Promise<Record<string, unknown> | undefined> {
  const text = await response.text()
  if (!text) return undefined
  try {
    const parsed: unknown = JSON.parse(text)
    return parsed && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : undefined
  } catch {
    return undefined
  }
}

/** Sends a request and returns the parsed answer body; a status of 400 or above rejects. */
export async function apiRequest(
  path: string,
  { method = 'GET', body, json = false }: RequestOptions = {},
): Promise<Record<string, unknown> | undefined> {
  const response = await fetch(path, {
    method,
    headers: json ? { 'Content-Type': 'application/json' } : undefined,
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const answer = await readJson(response)
  if (response.status >= 400) {
    const text = answer?.error ?? answer?.message ?? `request failed with status ${response.status}`
    throw new ApiError(String(text), response.status)
  }
  return answer
}

/** GET of a route that answers {"data": ...}. */
export async function apiData<T>(path: string): Promise<T> {
  const answer = await apiRequest(path)
  return answer?.data as T
}
