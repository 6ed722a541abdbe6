export const Version = '1.3.7'
export const CommitVersion = '9e7a028f'
export const DevMode: string = import.meta.env.VITE_DEV_MODE || 'production'

export const isDev = DevMode !== 'production'
export const versionString = isDev ? [Version, CommitVersion, 'dev'].join('-') : Version
export const release = `${Version}-${CommitVersion}`
