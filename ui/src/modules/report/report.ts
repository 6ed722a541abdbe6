import { nextTick, ref } from 'vue'
import { saveReportTo, sendReport } from '@/api/report'
import { ClipboardSetText } from '@/runtime'
import { reportMessage } from '@/utils/crash'
import { getErrorString } from '@/utils/format'

/** Records a report event in the page and has the app send its diagnostic files with it. */
export async function reportSentry(message: string): Promise<string> {
  return sendReport(message, reportMessage(message))
}

/** The name the save dialog proposes: a zip archive named by the product and the time. */
export function reportFileName(now = new Date()): string {
  const two = (value: number) => String(value).padStart(2, '0')
  const day = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`
  return `nuvrelnetwork-report-${day}-${two(now.getHours())}${two(now.getMinutes())}.zip`
}

/**
 * LOADING: the report is being sent; SUCCESSFUL: its ID can be copied; FAILED: a diagnostic
 * file can be written instead (SAVING while it is), SAVED once it was.
 */
export type ReportState = 'LOADING' | 'SUCCESSFUL' | 'FAILED' | 'SAVING' | 'SAVED'

/** The report block's states; `close` tells the owner. */
export function useReportBlock(message: () => string, onClose: () => void) {
  const state = ref<ReportState>('LOADING')
  const diagnosticId = ref('')
  /** Why the diagnostic file could not be written. */
  const saveError = ref('')
  const password = ref('')
  /** The ID has been put on the clipboard. */
  const copied = ref(false)
  /** The name of the file written, when the app says it. */
  const savedFile = ref('')

  async function reportData() {
    try {
      diagnosticId.value = await reportSentry(message())
      state.value = 'SUCCESSFUL'
    } catch {
      state.value = 'FAILED'
    }
  }

  function close() {
    onClose()
    // Closing does not stop a report that is still running; the next one starts afresh.
    nextTick(() => {
      state.value = 'LOADING'
      diagnosticId.value = ''
      saveError.value = ''
      password.value = ''
      copied.value = false
      savedFile.value = ''
    })
  }

  /** Puts the ID on the clipboard and says so; the dialog stays for the user to close. */
  async function copy() {
    await ClipboardSetText(diagnosticId.value)
    copied.value = true
  }

  async function saveFile() {
    state.value = 'SAVING'
    saveError.value = ''
    try {
      const saved = await saveReportTo(reportFileName(), password.value)
      savedFile.value = saved.path ? saved.path.replace(/^.*\//, '') : ''
      state.value = saved.saved ? 'SAVED' : 'FAILED'
    } catch (error) {
      saveError.value = getErrorString(error)
      state.value = 'FAILED'
    }
  }

  return {
    state,
    diagnosticId,
    saveError,
    password,
    copied,
    savedFile,
    reportData,
    close,
    copy,
    saveFile,
  }
}
