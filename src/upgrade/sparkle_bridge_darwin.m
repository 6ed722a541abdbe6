// The bridge to the macOS updater framework: one updater object owning the framework's standard
// updater controller, and four plain functions the program calls. Built on macOS only.
#import <Foundation/Foundation.h>
#import <Sparkle/Sparkle.h>

@interface VNXAppUpdater : NSObject <SPUUpdaterDelegate>
@property(nonatomic, strong) SPUStandardUpdaterController *updaterController;
@property(nonatomic, readonly) SPUUpdater *updater;
@property(class, nonatomic, readonly) VNXAppUpdater *defaultAppUpdater;
- (instancetype)init;
- (SPUUpdater *)updater;
- (void)checkForUpdates:(id)sender;
- (void)checkForUpdatesBackground;
- (void)forceUpdate:(id)sender;
- (BOOL)sessionInProgress;
@end

@implementation VNXAppUpdater

- (instancetype)init {
  self = [super init];
  if (self) {
    _updaterController = [[SPUStandardUpdaterController alloc] initWithStartingUpdater:YES
                                                                       updaterDelegate:self
                                                                    userDriverDelegate:nil];
    _updaterController.updater.automaticallyDownloadsUpdates = YES;
  }
  return self;
}

- (SPUUpdater *)updater {
  return self.updaterController.updater;
}

- (void)checkForUpdates:(id)sender {
  [self.updaterController checkForUpdates:sender];
}

- (void)checkForUpdatesBackground {
  [self.updater checkForUpdatesInBackground];
}

- (void)forceUpdate:(id)sender {
  [self.updaterController checkForUpdates:sender];
}

- (BOOL)sessionInProgress {
  return self.updater.sessionInProgress;
}

+ (VNXAppUpdater *)defaultAppUpdater {
  static VNXAppUpdater *shared = nil;
  static dispatch_once_t once;
  dispatch_once(&once, ^{
    shared = [[VNXAppUpdater alloc] init];
  });
  return shared;
}

@end

void spakle_check_update(void) { [VNXAppUpdater.defaultAppUpdater checkForUpdates:nil]; }

void sparkle_check_update_background(void) {
  [VNXAppUpdater.defaultAppUpdater checkForUpdatesBackground];
}

void sparkle_force_update(void) { [VNXAppUpdater.defaultAppUpdater forceUpdate:nil]; }

int sparkle_session_in_background(void) {
  return VNXAppUpdater.defaultAppUpdater.sessionInProgress ? 1 : 0;
}
