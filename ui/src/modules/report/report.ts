import { nextTick, ref } from 'vue'
import { saveReportTo, sendReport } from '@/api/report'
import { ClipboardSetText } from '@/runtime'
import { reportMessage } from '@/utils/crash'
import { getErrorString } from '@/utils/format'

/** Records a report event in the page and has the app send its diagnostic files with it. */
export async function reportSentry(message: string): Promise<string> {
  return sendReport(message, reportMessage(message))
}

export const REPORT_FILE_NAME = 'nuvrelnetwork.log'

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
    })
  }

  async function copy() {
    await ClipboardSetText(diagnosticId.value)
    close()
  }

  async function saveFile() {
    state.value = 'SAVING'
    saveError.value = ''
    try {
      state.value = (await saveReportTo(REPORT_FILE_NAME, password.value)) ? 'SAVED' : 'FAILED'
    } catch (error) {
      saveError.value = getErrorString(error)
      state.value = 'FAILED'
    }
  }

  return { state, diagnosticId, saveError, password, reportData, close, copy, saveFile }
}
