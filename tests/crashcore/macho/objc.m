/* Root classes with class, instance and category methods, without Foundation. The symbol lookup
   tests leave the last class and the last category unrealized; one class name is 260 characters
   long. */
__attribute__((objc_root_class))
@interface Root {
    Class isa;
}
+ (int)classMethod;
- (int)instMethod:(int)x;
@end

@implementation Root
+ (int)classMethod { return 42; }
- (int)instMethod:(int)x { return x + 1; }
@end

@interface Root (Extras)
- (int)catInst;
@end

@implementation Root (Extras)
- (int)catInst { return 7; }
@end

@interface Root (Extras2)
+ (int)catClass;
@end

@implementation Root (Extras2)
+ (int)catClass { return 8; }
@end

__attribute__((objc_root_class))
@interface Other {
    Class isa;
}
+ (int)otherClassMethod;
- (int)otherMethod;
@end

@implementation Other
+ (int)otherClassMethod { return 9; }
- (int)otherMethod { return 10; }
@end

__attribute__((objc_root_class))
@interface LongNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN {
    Class isa;
}
- (int)m;
@end

@implementation LongNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN
- (int)m { return 11; }
@end

__attribute__((objc_root_class))
@interface Hidden {
    Class isa;
}
- (int)hiddenMethod;
@end

@implementation Hidden
- (int)hiddenMethod { return 12; }
@end

@interface Hidden (More)
- (int)moreMethod;
@end

@implementation Hidden (More)
- (int)moreMethod { return 13; }
@end
